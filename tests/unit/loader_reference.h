// A plain model of the loader's result, for comparing the loader against.
#pragma once

#include <string>

// Cut at the first byte 26, split at CR LF, CR and LF, drop the empty lines at the start, join
// with CR LF.
std::string ReferenceLoad(const std::string& bytes);
