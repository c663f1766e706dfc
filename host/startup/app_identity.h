/*
 * Compile-time identity strings, inline so that all including sources share one definition.
 */
#pragma once

namespace vx {

inline constexpr const char* kProductName = "Vellumox";
inline constexpr const char* kVersion = "3.0.135";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kEntryDocument = "index.html";

}  // namespace vx
