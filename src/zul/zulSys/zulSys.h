// Small operating-system helpers that every platform file needs: the text of a
// system error number and the conversion between UTF-8 and the UTF-16 of the
// Windows wide-character calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zul/zulSys/UniqueHandle.h"

namespace zulSys {

// The system's message for an error number (errno on Linux, a Windows error
// code on Windows), without a trailing line break; "error <n>" when the
// system has no text for it.
std::string SystemErrorText(uint32_t code);

// UTF-8 <-> wide strings (UTF-16 where wchar_t has 16 bits, as on Windows;
// UTF-32 elsewhere). A byte or unit that does not decode becomes U+FFFD;
// nothing is an error.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace zulSys
