# Writes OUTPUT from TEMPLATE (src/vorbix/build_id.cpp.in) with the commit the
# source in SOURCE_DIR is at, touching OUTPUT only when its text changes, so a
# build after a new commit recompiles that one unit. A source that is not a
# git work tree of its own (a release archive, a folder inside another
# repository), or where git cannot tell in time, names no commit.
set(VORBIX_SOURCE_COMMIT "")
find_program(VORBIX_GIT git)
if(VORBIX_GIT)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE --unset=GIT_INDEX_FILE
            ${VORBIX_GIT} -c safe.directory=${SOURCE_DIR} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
    OUTPUT_VARIABLE answer RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 20)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" lines "${answer}")
    list(LENGTH lines count)
    if(count EQUAL 2)
      list(GET lines 0 top)
      list(GET lines 1 head)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
      if(top STREQUAL source AND head MATCHES "^[0-9a-f]+$")
        set(VORBIX_SOURCE_COMMIT ${head})
      endif()
    endif()
  endif()
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
