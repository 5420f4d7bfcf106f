# The country table and the DXCC entity names are embedded in kelvorn_cty at
# build time. The country data comes from Debian's hamradio-files (MIT, see
# NOTICE); the entity names from data/dxcc_entities.json.
set(KELVORN_CTY_CSV "/usr/share/hamradio-files/cty.csv" CACHE FILEPATH
    "Country data in the comma-separated Big CTY layout")
set(KELVORN_DXCC_JSON "${CMAKE_SOURCE_DIR}/data/dxcc_entities.json")

if(NOT EXISTS "${KELVORN_CTY_CSV}")
  message(FATAL_ERROR
    "kelvorn: the country data ${KELVORN_CTY_CSV} is missing. It comes with the "
    "Debian package hamradio-files: run scripts/install-deps (or apt-get install "
    "hamradio-files), or point -DKELVORN_CTY_CSV=... at a cty.csv file.")
endif()
# Fail here rather than halfway through a build when the data has no version.
file(STRINGS "${KELVORN_CTY_CSV}" kelvorn_cty_version_line REGEX "=VER[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]" LIMIT_COUNT 1)
if(NOT kelvorn_cty_version_line)
  message(FATAL_ERROR
    "kelvorn: the country data ${KELVORN_CTY_CSV} has no version token (=VERyyyymmdd).")
endif()

set(kelvorn_cty_generated "${CMAKE_BINARY_DIR}/generated/cty_embedded.cpp")
add_custom_command(
  OUTPUT "${kelvorn_cty_generated}"
  COMMAND ${CMAKE_COMMAND}
          -DCOUNTRY=${KELVORN_CTY_CSV}
          -DENTITIES=${KELVORN_DXCC_JSON}
          -DOUTPUT=${kelvorn_cty_generated}
          -P "${CMAKE_SOURCE_DIR}/scripts/embed_cty.cmake"
  DEPENDS "${KELVORN_CTY_CSV}" "${KELVORN_DXCC_JSON}" "${CMAKE_SOURCE_DIR}/scripts/embed_cty.cmake"
  COMMENT "Embedding the country table and the DXCC entity names"
  VERBATIM)
target_sources(kelvorn_cty PRIVATE "${kelvorn_cty_generated}")
