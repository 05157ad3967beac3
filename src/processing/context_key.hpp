#pragma once

#include "processing/context.hpp"

namespace velk::processing {

// A context key: its exact text and the exact type of the value stored under
// it, so that a writer and a reader cannot disagree on the type unnoticed.
template <typename T>
struct Key {
    using Value = T;
    const char* name;
};

namespace detail {
// Keeps put's value from taking part in deducing T: the key alone decides.
template <typename T>
struct KeyValue {
    using type = T;
};
}  // namespace detail

// Reads the value under key. Throws ptree_bad_path for a missing key and
// ptree_bad_data for an empty value or one of another type.
template <typename T>
T get(const Context& context, const Key<T>& key) {
    return getValue<T>(context, key.name);
}

// The value under key, or none when the key is missing or holds another type.
template <typename T>
boost::optional<T> find(const Context& context, const Key<T>& key) {
    const auto node = context.get_child_optional(key.name);
    return node ? node->template get_value_optional<T>() : boost::none;
}

// Stores value under key as exactly T (a string literal for a std::string key
// is stored as a std::string, a double for a float key as a float), replacing
// what was there.
template <typename T>
void put(Context& context, const Key<T>& key, const typename detail::KeyValue<T>::type& value) {
    context.put<T>(key.name, value);
}

}  // namespace velk::processing
