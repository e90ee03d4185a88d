# Remote services: the sealed call protocol, the account service and the name
# lookup service. Development values point at the devserver on this machine and
# are shared with it; a release build passes its own through PALLOWIN_SETTINGS_FILE.
pallowin_setting(accountServicePsk STRING
  "yRlJOGCl9CuDFU0fQF9+J1jTVdjRr6hXvcSoNoTA2DD+qR3IqfujrwQJQNRAV0J5qJP8mLn9wNzlWwWFq8iY3XU="
  "pre-shared key text of the account service (88 base64 characters); hashed as text")
pallowin_setting(lookupServicePsk STRING
  "63zztooeqz0mbt7a431wohq982kek73ap4zxawt63oupa17oohdsmicm56az1a2s"
  "pre-shared key text of the name lookup service (64 lowercase letters and digits)")
pallowin_setting(clusterName STRING "Pallowin"
  "prefix of every lookup name (cluster name)")
pallowin_setting(clientCurrentVersion INT 47
  "the client's own version number; an update is offered for a greater one")
pallowin_setting(ProxyServerUrlList LIST "http://127.0.0.1:20018/"
  "endpoints of the name lookup service (http://IPv4:20018/), separated by ;")
# A release asks four lookup endpoints at once, so one unreachable or blocked
# address never leaves the client without its service addresses.
if(PALLOWIN_SETTINGS_FILE)
  list(LENGTH PALLOWIN_ProxyServerUrlList lookup_endpoints)
  if(NOT lookup_endpoints EQUAL 4)
    message(FATAL_ERROR "${PALLOWIN_SETTINGS_FILE}: PALLOWIN_ProxyServerUrlList must give four "
      "name lookup endpoints separated by ; (it gives ${lookup_endpoints})")
  endif()
endif()
pallowin_setting(rpcTimeLimitMs INT 15000
  "time limit of one remote call (connect, send, answer), in milliseconds")
pallowin_setting(qorDnsEndpointTimeLimitMs INT 5000
  "time limit of one lookup endpoint query, in milliseconds")
