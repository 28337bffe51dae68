# Runs `npm ci` in a source folder that several build folders share, one build at a time (cmake -P).
# Input: -DDIR=<folder with package-lock.json> -DNPM=<npm> [-DTIMEOUT=<seconds to wait for another build>].
# The stamp is checked again once the lock is held, so a build that waited does not reinstall what
# the other one just installed. The lock is a file lock: it goes with its process, even a killed one.
cmake_minimum_required(VERSION 3.25)
if(NOT DIR OR NOT NPM)
  message(FATAL_ERROR "usage: cmake -DDIR=<dir> -DNPM=<npm> [-DTIMEOUT=<s>] -P npm_ci.cmake")
endif()
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 600)
endif()

set(lock ${DIR}/.lumo-npm-ci.lock)
set(stamp ${DIR}/node_modules/.lumo-npm-ci.stamp)

file(LOCK ${lock} GUARD PROCESS TIMEOUT 0 RESULT_VARIABLE held)
if(NOT held EQUAL 0)
  message(STATUS "waiting for another build's npm ci in ${DIR} (at most ${TIMEOUT} s)")
  file(LOCK ${lock} GUARD PROCESS TIMEOUT ${TIMEOUT} RESULT_VARIABLE held)
  if(NOT held EQUAL 0)
    message(FATAL_ERROR "another build's npm ci in ${DIR} still holds ${lock} after ${TIMEOUT} s")
  endif()
endif()

set(fresh TRUE)
foreach(input package.json package-lock.json)
  if(NOT EXISTS ${stamp} OR ${DIR}/${input} IS_NEWER_THAN ${stamp})
    set(fresh FALSE)
  endif()
endforeach()
if(NOT fresh)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${DIR}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci in ${DIR} failed: ${status}")
  endif()
  file(TOUCH ${stamp})
endif()
