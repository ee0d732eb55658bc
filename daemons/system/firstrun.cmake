# Part of "cmake --install": what a first run needs beside the programs and the
# template directory "default". Settings the administrator may have changed are never
# replaced: the UPS list srvlist.cfg and the client and agent settings pwrcli.cfg are
# made from their copies in "default" only when missing, and the UPS directory 000
# (which the list names) is made only when missing, from the files that
# default/korcfg.cfg names, as the configuration library makes a new UPS directory.
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(template "${dir}/default")

# A family description file that a store of a UPS type switched off in "default" is
# kept there as _upscfgNN.cfgx; the install has just put the new upscfgNN.cfg beside
# it. The new template takes the switched-off name, so that "default" keeps one file
# per family, switched as it was, and the new content is the one read.
file(GLOB switched_off "${template}/_upscfg[0-9][0-9].cfgx")
foreach(off IN LISTS switched_off)
  get_filename_component(name "${off}" NAME)
  string(REGEX REPLACE "^_(.*)x$" "\\1" on "${name}")
  if(EXISTS "${template}/${on}")
    message(STATUS "Template kept switched off: ${off}")
    file(RENAME "${template}/${on}" "${off}")
  endif()
endforeach()

foreach(name srvlist.cfg pwrcli.cfg)
  if(NOT EXISTS "${dir}/${name}")
    message(STATUS "First run: ${dir}/${name}")
    file(COPY_FILE "${template}/${name}" "${dir}/${name}")
  endif()
endforeach()

if(NOT EXISTS "${dir}/000")
  message(STATUS "First run: ${dir}/000/")
  file(MAKE_DIRECTORY "${dir}/000")
  file(STRINGS "${template}/korcfg.cfg" lines)
  set(section "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[(.*)\\]$")
      string(TOUPPER "${CMAKE_MATCH_1}" section)
    elseif(section STREQUAL "FILES" AND line MATCHES "^[^;#'][^=]*=(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" file)
      if(NOT file STREQUAL "")
        # A description file switched off in "default" is copied from that name.
        set(from "${template}/${file}")
        if(NOT EXISTS "${from}" AND EXISTS "${template}/_${file}x")
          set(from "${template}/_${file}x")
        endif()
        file(COPY_FILE "${from}" "${dir}/000/${file}")
      endif()
    endif()
  endforeach()
endif()
