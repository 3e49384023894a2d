// A deliberately plain model of ValidUTF8String: byte by byte, straight from the rules, no fast
// paths. The real routine is checked against it.
#pragma once

#include <string>

std::string ReferenceValidUTF8String(const std::string& text);
