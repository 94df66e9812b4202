# Front-end build and embedding. build-web.sh copies the vendored browser
# scripts and compiles the stylesheet into <build>/web-gen; embed_files.py
# then turns web/templates, web/static and those generated files into one C++
# source that becomes part of the given target.

find_program(QM_NODE node)
find_program(QM_NPM npm)
if(NOT QM_NODE OR NOT QM_NPM)
  message(FATAL_ERROR "node and npm are needed to build the browser files (stylesheet, vendored scripts); "
                      "scripts/install-deps.sh installs them")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Every embedded file reports this modification time, so the same sources
# give the same program.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(QM_EMBED_MTIME $ENV{SOURCE_DATE_EPOCH})
else()
  set(QM_EMBED_MTIME 1767225600)  # 2026-01-01T00:00:00Z
endif()

function(qm_embed_web target)
  set(src ${PROJECT_SOURCE_DIR})
  set(gen ${PROJECT_BINARY_DIR}/web-gen)
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${src}/web/templates/* ${src}/web/static/*)
  list(SORT web_files)

  set(generated ${gen}/static/css/tailwind.css ${gen}/static/js/htmx.min.js
                ${gen}/static/js/marked.min.js ${gen}/static/js/purify.js)
  add_custom_command(OUTPUT ${generated}
    COMMAND ${src}/scripts/build-web.sh ${gen}
    DEPENDS ${web_files} ${src}/package.json ${src}/package-lock.json ${src}/tailwind.config.js
            ${src}/scripts/build-web.sh
    WORKING_DIRECTORY ${src}
    COMMENT "Building the browser files"
    VERBATIM)

  set(manifest "")
  foreach(f ${web_files})
    file(RELATIVE_PATH name ${src}/web ${f})
    string(APPEND manifest "${name}\t${f}\n")
  endforeach()
  foreach(f ${generated})
    file(RELATIVE_PATH name ${gen} ${f})
    string(APPEND manifest "${name}\t${f}\n")
  endforeach()
  # Rewritten only when the list changes.
  file(CONFIGURE OUTPUT ${gen}/embedded_files.list CONTENT "${manifest}" @ONLY)

  set(out ${gen}/embedded_files.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${src}/cmake/embed_files.py ${gen}/embedded_files.list ${out} ${QM_EMBED_MTIME}
    DEPENDS ${src}/cmake/embed_files.py ${gen}/embedded_files.list ${web_files} ${generated}
    COMMENT "Embedding the web files"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
