# Keys and check values of the envelopes. Development values: a release build
# passes its own through PALLOWIN_SETTINGS_FILE.
pallowin_setting(magicCode4 HEX "5a17c39e"
  "4-byte check value sealed into every envelope; every peer holds the same bytes")
pallowin_setting(storeKey STRING "p4llowin0c"
  "name of the one cache entry that holds the whole encrypted map (10 lowercase letters and digits)")
pallowin_setting(encryptKey HEX "60d1932efdddea6b0989e57a65afce213a48017f3d2b9e9f0d258c26efc9c932"
  "AES-256 key of the cache file envelope (32 bytes)")
