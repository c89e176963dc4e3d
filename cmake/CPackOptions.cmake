# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE).
# RPM packages only the tool; the library and the test bed stay Debian packages.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL korvun)
endif()
