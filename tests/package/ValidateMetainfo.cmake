# cmake -DAPPSTREAMCLI=appstreamcli -DFILE=x.metainfo.xml -P ValidateMetainfo.cmake
# Offline and pedantic: warnings and pedantic hints fail it as errors do.
if(NOT APPSTREAMCLI)
  message(FATAL_ERROR "appstreamcli is missing (scripts/deps.sh installs appstream)")
endif()
execute_process(COMMAND ${APPSTREAMCLI} validate --no-net --pedantic ${FILE}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
message("${out}")
if(NOT status EQUAL 0 OR out MATCHES "(^|\n)[EWIP]: ")
  message(FATAL_ERROR "appstreamcli validate found problems in ${FILE}")
endif()
