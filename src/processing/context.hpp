#pragma once

#include <string>
#include <typeinfo>

#include <boost/any.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

namespace boost::property_tree {

// Typed access to boost::any values: a read yields a value only when the any
// holds exactly T, so no conversion between related types ever happens.
template <typename T>
struct any_translator {
    using internal_type = boost::any;
    using external_type = T;

    boost::optional<T> get_value(const boost::any& value) const {
        try {
            return boost::any_cast<T>(value);
        } catch (const boost::bad_any_cast&) {
            return boost::none;
        }
    }

    boost::optional<boost::any> put_value(const T& value) const { return boost::any(value); }
};

template <typename T>
struct translator_between<boost::any, T> {
    using type = any_translator<T>;
};

}  // namespace boost::property_tree

namespace velk::processing {

// One frame's flat key/value store, passed from block to block.
using Context = boost::property_tree::basic_ptree<std::string, boost::any>;

// Reads the value under key as exactly T. Throws ptree_bad_path for a missing
// key and ptree_bad_data for an empty value or one of another type.
template <typename T>
T getValue(const Context& context, const std::string& key) {
    return context.get_child(key).get_value<T>();
}

}  // namespace velk::processing
