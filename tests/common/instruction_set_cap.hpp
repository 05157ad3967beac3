#pragma once

// The instruction-set caps oneDNN takes in ONEDNN_MAX_CPU_ISA, as the tests
// registered once per cap run under them. A cap above what the CPU has has no
// effect, so such a run must be skipped with its reason, never passed.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pose_test {

// Every cap the per-cap tests run under, lowest first (the names oneDNN reads).
inline const std::vector<std::string>& instructionSetCaps() {
    static const std::vector<std::string> caps = {"AVX2", "AVX512_CORE", "AVX512_CORE_VNNI", "AVX512_CORE_AMX"};
    return caps;
}

// The CPU flags (as /proc/cpuinfo names them) a cap needs. Throws for a cap not in the list.
inline std::vector<std::string> flagsOfCap(const std::string& cap) {
    std::vector<std::string> flags = {"avx2"};
    if (cap == "AVX2") return flags;
    flags.insert(flags.end(), {"avx512f", "avx512bw", "avx512vl", "avx512dq"});
    if (cap == "AVX512_CORE") return flags;
    flags.push_back("avx512_vnni");
    if (cap == "AVX512_CORE_VNNI") return flags;
    flags.insert(flags.end(), {"avx512_bf16", "amx_tile", "amx_int8"});
    if (cap == "AVX512_CORE_AMX") return flags;
    throw std::invalid_argument("unknown instruction-set cap " + cap);
}

inline std::vector<std::string> cpuFlags() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::vector<std::string> flags;
        for (std::string w; words >> w;) flags.push_back(w);
        return flags;
    }
    return {};
}

// The flags the cap needs that this CPU lacks (empty: the cap holds here).
inline std::vector<std::string> missingFlags(const std::string& cap) {
    const std::vector<std::string> have = cpuFlags();
    std::vector<std::string> missing;
    for (const std::string& flag : flagsOfCap(cap))
        if (std::find(have.begin(), have.end(), flag) == have.end()) missing.push_back(flag);
    return missing;
}

// The caps of the list this CPU has.
inline std::vector<std::string> capsOfThisMachine() {
    std::vector<std::string> caps;
    for (const std::string& cap : instructionSetCaps())
        if (missingFlags(cap).empty()) caps.push_back(cap);
    return caps;
}

// The cap this process runs under (empty: none).
inline std::string instructionSetCap() {
    const char* cap = std::getenv("ONEDNN_MAX_CPU_ISA");
    return cap ? cap : "";
}

// Why this process's cap cannot hold on this CPU; empty when it holds or no cap is set.
inline std::string capBeyondThisMachine() {
    const std::string cap = instructionSetCap();
    if (cap.empty()) return "";
    const std::vector<std::string> missing = missingFlags(cap);
    if (missing.empty()) return "";
    std::string why = "ONEDNN_MAX_CPU_ISA=" + cap + " is above this CPU's instruction set: it lacks";
    for (const std::string& flag : missing) why += " " + flag;
    return why;
}

// The cap as oneDNN names the instruction set in its kernels ("avx512_core_vnni").
inline std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace pose_test
