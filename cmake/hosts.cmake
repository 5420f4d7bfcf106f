# The outside hosts and relays the program reaches are build settings. Each
# host is a bare host name (no scheme, port or path): the code builds its
# addresses from it. One that may be empty turns its feature off.
#   kelvorn_host(NAME DEFAULT DOC [REQUIRED])
set(kelvorn_bare_host "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
function(kelvorn_host name default doc)
  cmake_parse_arguments(H "REQUIRED" "" "" ${ARGN})
  set(${name} "${default}" CACHE STRING "${doc}")
  if("${${name}}" STREQUAL "" AND NOT H_REQUIRED)
    return()
  endif()
  if(NOT "${${name}}" MATCHES "${kelvorn_bare_host}")
    message(FATAL_ERROR "${name} must be a bare host name, not \"${${name}}\"")
  endif()
endfunction()

# The update check and the pieces of the detailed map: empty by default, and
# an empty one means the feature asks nothing.
kelvorn_host(KELVORN_UPDATE_HOST "" "Host of the update-check endpoint (empty: no update check)")
kelvorn_host(KELVORN_MAP_HOST "" "Download host of the detailed map (empty: built-in map only)")
# The download host of the published programs and directories ("https://HOST/programs/").
kelvorn_host(KELVORN_PROGRAMS_HOST "" "Download host of published programs (empty: no downloads)")
# The public spot services, which a released program reaches: the POTA API host
# (activator feed "/spot/activator" and self-spots "/spot") and the WWFF spot host.
kelvorn_host(KELVORN_POTA_HOST "api.pota.app" "Host of the POTA spot service (empty: no POTA spots)")
kelvorn_host(KELVORN_WWFF_HOST "spots.wwff.co" "Host of the WWFF spot feed (empty: no WWFF spots)")
# The QRZ logbook API ("https://HOST/api"). The logbook features know no build
# without it, so it may not be empty.
kelvorn_host(KELVORN_QRZ_LOGBOOK_HOST "logbook.qrz.com" "Host of the QRZ logbook API" REQUIRED)
# The eQSL site (uploads and the inbox); like the QRZ logbook it may not be empty.
kelvorn_host(KELVORN_EQSL_HOST "www.eqsl.cc" "Host of the eQSL site" REQUIRED)
# LoTW: its accounts, the uploads signed by TQSL and the report download
# ("https://HOST/lotwuser/lotwreport.adi"). The host may not be empty: the LoTW
# features know no build without it.
kelvorn_host(KELVORN_LOTW_HOST "lotw.arrl.org" "Host of the LoTW web service" REQUIRED)
# The QRZ XML service (log-ins and questions); HamQTH's is on its web site host.
# Empty: that directory is not asked.
kelvorn_host(KELVORN_QRZ_XML_HOST "xmldata.qrz.com" "Host of the QRZ XML directory service")

# Call-sign directories: the station page addresses are web sites, not hosts.
set(KELVORN_QRZ_WEB "https://www.qrz.com" CACHE STRING "Web site of the QRZ directory")
set(KELVORN_HAMQTH_WEB "https://www.hamqth.com" CACHE STRING "Web site of the HamQTH directory")
# The default relays of the relayed route, empty by default like the project's
# other own hosts.
set(KELVORN_DEFAULT_RELAYS "" CACHE STRING "Default relay URLs of the relayed route, separated by spaces (empty: none)")
