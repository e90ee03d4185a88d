// Tray images: PNG bytes decoded with WIC into icons. Any thread with COM
// initialised.
#pragma once

#include <cstdint>
#include <span>

#include "zul/zulErr/zulErr.h"
#include "zul/zulSys/UniqueHandle.h"

namespace windowsUI {

// An icon of size x size pixels (32-bit with alpha) drawn from `png`. Errors
// name the step and the system's code: "[IconFromPng] decode: 0x88982F50 ...".
zulErr::Result<zulSys::UniqueWinIcon> IconFromPng(std::span<const std::uint8_t> png, int size);

}  // namespace windowsUI
