# Usage analytics: where event hits go and the ids they carry. The defaults point
# at the devserver's collector on this machine; a release build passes its own.
pallowin_setting(analyticsHost STRING "127.0.0.1:${PALLOWIN_devCollectPort}"
  "host[:port] of the analytics collection endpoint (path /collect, plain HTTP)")
pallowin_setting(analyticsTrackingId STRING "UA-00000000-1"
  "analytics property id sent as tid")
pallowin_setting(analyticsClientId STRING "UA-00000000-16f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d"
  "client id sent as cid with every hit (the same for every installation)")
