# The update host of a development build: the local service answers HTTPS on its API port
# (brisel-devservice --update-tls DIR) with a certificate authority made here, once per build
# tree, and packages signed by a minisign key made here too. The build's updater trusts that
# CA (BRISEL_UPDATER_CA_FILE) and that key, in place of the release key, so "Check for
# Updates" of a dev build works against the local service and nothing secret is kept in the
# repository. Made in ${CMAKE_BINARY_DIR}/dev-update-host:
#
#   ca.pem, ca.key          the throw-away CA (ten years)
#   server.pem, server.key  the service's certificate for 127.0.0.1 and localhost
#   dev.key, dev.pub        the package signing key (no password) and its public half
option(BRISEL_DEV_UPDATE_HOST "Make a dev CA and signing key in the build tree and trust them for updates (dev presets)" OFF)

if(NOT BRISEL_DEV_UPDATE_HOST)
  return()
endif()

set(BRISEL_DEV_UPDATE_HOST_DIR ${CMAKE_BINARY_DIR}/dev-update-host)
set(dir ${BRISEL_DEV_UPDATE_HOST_DIR})

find_program(BRISEL_OPENSSL openssl REQUIRED)
find_program(BRISEL_MINISIGN minisign REQUIRED)

function(brisel_dev_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dev update host: ${ARGN} failed: ${err}")
  endif()
endfunction()

if(NOT EXISTS ${dir}/ca.pem OR NOT EXISTS ${dir}/server.pem OR NOT EXISTS ${dir}/server.key)
  file(MAKE_DIRECTORY ${dir})
  file(CHMOD ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef serial)
  file(WRITE ${dir}/server.ext
       "basicConstraints=critical,CA:FALSE\n"
       "keyUsage=critical,digitalSignature\n"
       "extendedKeyUsage=serverAuth\n"
       "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
       "authorityKeyIdentifier=keyid\n")
  brisel_dev_run(${BRISEL_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
                 -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Brisel Work dev update CA"
                 -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  brisel_dev_run(${BRISEL_OPENSSL} req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
                 -keyout server.key -out server.csr -subj "/CN=127.0.0.1")
  brisel_dev_run(${BRISEL_OPENSSL} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 0x${serial}
                 -days 3650 -extfile server.ext -out server.pem)
  file(REMOVE ${dir}/server.csr ${dir}/server.ext)
endif()

if(NOT EXISTS ${dir}/dev.key OR NOT EXISTS ${dir}/dev.pub)
  brisel_dev_run(${BRISEL_MINISIGN} -G -W -f -p dev.pub -s dev.key)
endif()

# The build settings of this tree (normal variables over the cache's, for the generated
# settings header): the dev CA unless one is named, and the dev key.
# The local service answers with this tree's certificate, so another tree's dev CA (a cache
# written when a preset named build/<preset> for every build folder) could never be trusted.
if(BRISEL_UPDATER_CA_FILE MATCHES "/dev-update-host/ca\\.pem$" AND NOT BRISEL_UPDATER_CA_FILE STREQUAL "${dir}/ca.pem")
  message(WARNING "BRISEL_UPDATER_CA_FILE names another build tree's dev CA (${BRISEL_UPDATER_CA_FILE}); "
                  "this tree's own (${dir}/ca.pem) is used. Clear it with -U BRISEL_UPDATER_CA_FILE.")
  set(BRISEL_UPDATER_CA_FILE "")
endif()
if(BRISEL_UPDATER_CA_FILE STREQUAL "")
  set(BRISEL_UPDATER_CA_FILE ${dir}/ca.pem)
endif()
execute_process(COMMAND base64 -w0 ${dir}/dev.pub OUTPUT_VARIABLE BRISEL_UPDATER_PUBKEY OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR BRISEL_UPDATER_PUBKEY STREQUAL "")
  message(FATAL_ERROR "dev update host: the public key ${dir}/dev.pub cannot be read")
endif()
if(NOT BRISEL_UPDATER_ENDPOINT MATCHES "^https://")
  message(WARNING "BRISEL_UPDATER_ENDPOINT (${BRISEL_UPDATER_ENDPOINT}) is not https: the updater refuses it, so this "
                  "build cannot check for updates against the local service (give the API port with https://)")
endif()
