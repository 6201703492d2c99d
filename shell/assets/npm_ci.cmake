# cmake -DNPM=<npm> -DWEBUI=<webui dir> -DSTAMP=<file> -P npm_ci.cmake
# Installs the web UI's packages exactly as the lock file names them. A tree
# already installed from the same lock file is kept, so a second build
# folder or a rebuild costs nothing; npm's own cache serves reinstalls.
file(SHA256 ${WEBUI}/package-lock.json lock_hash)
set(mark ${WEBUI}/node_modules/.ostrel-lock-sha256)
# Two build folders of one checkout share webui/node_modules.
file(LOCK ${WEBUI}/.npm-ci.lock GUARD PROCESS TIMEOUT 900)
set(have "")
if(EXISTS ${mark})
  file(READ ${mark} have)
endif()
if(NOT have STREQUAL lock_hash)
  message(STATUS "npm ci in ${WEBUI}")
  execute_process(
    COMMAND ${NPM} ci --no-audit --no-fund --prefer-offline
    WORKING_DIRECTORY ${WEBUI}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
  file(WRITE ${mark} ${lock_hash})
endif()
file(TOUCH ${STAMP})
