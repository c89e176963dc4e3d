# Run by cpack once it has installed the files to package and before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). With SOURCE_DATE_EPOCH set (scripts/release.sh), every
# staged file and folder gets that time: `cmake --install` keeps the times of the
# checkout's files, which differ from one checkout to the next, and rpmbuild only
# lowers later times to SOURCE_DATE_EPOCH, never raises earlier ones.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
    COMMAND_ERROR_IS_FATAL ANY)
endif()
