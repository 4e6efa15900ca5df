# Signs FILE as "FILE.sig": RSA PKCS #1 v1.5 over the file's SHA-256, by
# openssl with the PEM private key KEY. The key must be the private half of
# PUBLIC (the update-signing key setting, DER as hexadecimal text), since
# nothing else installs what it signs. Without KEY the file stays unsigned,
# with a warning.
#   cmake -D FILE=<file> -D KEY=<private.pem> -D PUBLIC=<hex> [-D OPENSSL=<program>] -P sign.cmake
if(NOT FILE OR NOT EXISTS "${FILE}")
  message(FATAL_ERROR "sign.cmake: no file to sign: '${FILE}'")
endif()
# A signature of an earlier build never stays beside a newer file.
file(REMOVE "${FILE}.sig" "${FILE}.sig.part" "${FILE}.pub.der")
if(NOT KEY)
  message(WARNING "${FILE} is not signed (no KMO_PACKAGE_SIGNING_KEY): nothing installs it")
  return()
endif()
if(NOT EXISTS "${KEY}")
  message(FATAL_ERROR "sign.cmake: the signing key ${KEY} does not exist")
endif()
if(NOT OPENSSL)
  find_program(KMO_SIGN_OPENSSL openssl REQUIRED)
  set(OPENSSL "${KMO_SIGN_OPENSSL}")
endif()
execute_process(COMMAND "${OPENSSL}" pkey -in "${KEY}" -pubout -outform DER -out "${FILE}.pub.der"
  RESULT_VARIABLE _kmo_status ERROR_VARIABLE _kmo_error)
if(NOT _kmo_status EQUAL 0)
  message(FATAL_ERROR "sign.cmake: ${KEY} is not a private key: ${_kmo_error}")
endif()
file(READ "${FILE}.pub.der" _kmo_public HEX)
file(REMOVE "${FILE}.pub.der")
string(TOLOWER "${PUBLIC}" _kmo_expected)
string(STRIP "${_kmo_expected}" _kmo_expected)
if(NOT _kmo_public STREQUAL _kmo_expected)
  message(FATAL_ERROR "sign.cmake: ${KEY} is not the private half of KMO_UPDATE_SIGNING_KEY: "
    "nothing would install what it signs")
endif()
execute_process(COMMAND "${OPENSSL}" dgst -sha256 -sign "${KEY}" -out "${FILE}.sig.part" "${FILE}"
  RESULT_VARIABLE _kmo_status ERROR_VARIABLE _kmo_error)
if(NOT _kmo_status EQUAL 0)
  file(REMOVE "${FILE}.sig.part")
  message(FATAL_ERROR "sign.cmake: openssl could not sign ${FILE}: ${_kmo_error}")
endif()
file(RENAME "${FILE}.sig.part" "${FILE}.sig")
