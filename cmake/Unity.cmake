# Files that cannot share a compiler run with their neighbours under
# VARKO_UNITY_LIBS or VARKO_UNITY_TESTS (a helper of the same name in both, or
# a call that the neighbours' headers make ambiguous): each is compiled on its
# own. Included after every target exists.
function(varko_unity_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(f ${ARGN})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${f} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

if(VARKO_UNITY_LIBS)
  varko_unity_alone(varko_core libs/varko-core/src/disk_store.cpp libs/varko-core/src/close_cause.cpp)
  varko_unity_alone(varko_signal_client libs/varko-signal-client/src/error.cpp libs/varko-signal-client/src/clock.cpp)
  varko_unity_alone(varko_transport libs/varko-transport/src/establish.cpp)
  varko_unity_alone(varko_agent tools/varkod/src/user_service.cpp)
endif()
if(VARKO_UNITY_TESTS)
  varko_unity_alone(varko_core_tests libs/varko-core/tests/disk_store_test.cpp libs/varko-core/tests/file_name_test.cpp)
  varko_unity_alone(varko_proto_tests libs/varko-proto/tests/key_ring_test.cpp)
endif()
