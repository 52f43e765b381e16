// Texts that log readers and scripts match, FROZEN: keep every one exactly as
// it is, whatever its wording (some name another language's terms: u16::MAX,
// 0..=65535, Some("..."), JoinError::Panic). The formats live here, once;
// tests/unit/frozen_texts_test.cpp pins each with the text it produces, so a
// change shows as a failing test, never as a silent break of someone's alert.
#pragma once

#include <string_view>

namespace qb::frozen {

// Status of an abnormal end (an exception no caller handled, a runtime that
// cannot be built), told apart from the 1 of an "Error: " line.
inline constexpr int kAbnormalStatus = 101;
inline constexpr std::string_view kRuntimeNotBuilt = "Failed building the Runtime: {}";
inline constexpr std::string_view kAbnormalEnd = "fatal: {}";

// A task's failure: its identifier and the message of what stopped it.
inline constexpr std::string_view kTaskFailure = "JoinError::Panic(Id({}), \"{}\")";
inline constexpr std::string_view kSessionTaskPanicked = "Session task panicked: {}";
inline constexpr std::string_view kServerTaskError = "Server task error: {}";

inline constexpr std::string_view kPortRangeOverflow =
    "port range overflow: base_port {} + num_sessions {} exceeds u16::MAX (65535)";

// Numbers on the command line and in the key file.
inline constexpr std::string_view kNotAPort = "{} is not in 0..=65535";
inline constexpr std::string_view kNotADscp = "{} is not in 0..=63";
inline constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
inline constexpr std::string_view kNotADigit = "invalid digit found in string";
inline constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

// An optional text in log fields: None, or Some("...") around the quoted text.
inline constexpr std::string_view kAbsent = "None";
inline constexpr std::string_view kPresent = "Some({})";

}  // namespace qb::frozen
