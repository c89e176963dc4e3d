# Builds whose output depends on the sources and the packages installed only, so that
# one commit gives the same bytes (scripts/release.sh, scripts/check-reproducible.sh):
#
# - The folders of the checkout and of the build reach the objects through __FILE__
#   and the debugging information; they are written as "." and "build" instead. The
#   build folder's map comes last, as the one GCC applies when both match (a build
#   folder inside the checkout). The linker's build ID hashes the output, so it
#   follows the content once the paths are gone.
# - Archives get no time stamps, owners or modes (ar's and ranlib's D).
# The time a build records (__DATE__, __TIME__) is SOURCE_DATE_EPOCH when that is set,
# which scripts/release.sh sets to the time of the commit.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
foreach(_korvun_language IN ITEMS C CXX)
  set(CMAKE_${_korvun_language}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_korvun_language}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_korvun_language}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
