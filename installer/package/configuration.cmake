# Writes the packaged configuration into OUTPUT_DIR: the service's
# "KalmoRemoteService/settings.xml", which names the client and, with
# KMO_PACKAGE_SERVER (HOST or HOST:PORT), that session server, and the client's
# "KalmoDesk/moduleconfig.xml", which then lists that server with the signer
# key KMO_SIGNER_KEY (else an empty customization). Run as a script
#   cmake -D OUTPUT_DIR=<dir> -D TEMPLATES=<dir> [-D KMO_PACKAGE_SERVER=...] [-D KMO_SIGNER_KEY=...] -P configuration.cmake
# or included with the same variables set. Files are rewritten only when
# their text changes.
if(NOT OUTPUT_DIR OR NOT TEMPLATES)
  message(FATAL_ERROR "configuration.cmake: OUTPUT_DIR and TEMPLATES must be given")
endif()
foreach(_kmo_name KMO_PACKAGE_SERVER KMO_SIGNER_KEY)
  # Both are written into XML as they are.
  if("${${_kmo_name}}" MATCHES "[<>&\"'\r\n]")
    message(FATAL_ERROR "configuration.cmake: ${_kmo_name} holds a character XML would need escaped")
  endif()
endforeach()
if(KMO_PACKAGE_SERVER)
  # The service and the client read it alike: "host" or "host:port" (the
  # default port 5000 when none is given).
  if(NOT KMO_PACKAGE_SERVER MATCHES "^([A-Za-z0-9._-]+|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?$")
    message(FATAL_ERROR "configuration.cmake: KMO_PACKAGE_SERVER \"${KMO_PACKAGE_SERVER}\" is not HOST or HOST:PORT")
  endif()
  if(CMAKE_MATCH_3 AND (CMAKE_MATCH_3 LESS 1 OR CMAKE_MATCH_3 GREATER 65535))
    message(FATAL_ERROR "configuration.cmake: KMO_PACKAGE_SERVER \"${KMO_PACKAGE_SERVER}\": the port is not from 1 to 65535")
  endif()
  set(KMO_PACKAGE_SERVER_SETTING "<DirectConnectionServer>${KMO_PACKAGE_SERVER}</DirectConnectionServer>\n")
  configure_file("${TEMPLATES}/moduleconfig.xml.in" "${OUTPUT_DIR}/KalmoDesk/moduleconfig.xml" @ONLY)
else()
  set(KMO_PACKAGE_SERVER_SETTING "")
  file(CONFIGURE OUTPUT "${OUTPUT_DIR}/KalmoDesk/moduleconfig.xml" CONTENT "<Customization/>\n")
endif()
configure_file("${TEMPLATES}/settings.xml.in" "${OUTPUT_DIR}/KalmoRemoteService/settings.xml" @ONLY)
