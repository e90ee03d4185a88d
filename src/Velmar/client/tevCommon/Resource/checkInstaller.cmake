# Build step: copies the release's TAP driver installer into the build after
# checking its SHA-256; a mismatch fails the build.
# -DSOURCE=<installer> -DSHA256=<hex> -DOUT=<copy>
file(SHA256 "${SOURCE}" actual)
string(TOLOWER "${SHA256}" expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "TAP installer ${SOURCE}: SHA-256 ${actual}, expected ${expected}")
endif()
# The copy is what gets embedded, so the checked bytes are the embedded bytes.
file(COPY_FILE "${SOURCE}" "${OUT}.tmp")
file(SHA256 "${OUT}.tmp" copied)
if(NOT copied STREQUAL expected)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "TAP installer ${SOURCE} changed while it was copied")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
