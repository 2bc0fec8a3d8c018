# Included after enable_language(CUDA): the CUDA runtime of the chosen nvcc's own toolkit, whatever other
# toolkits the machine has in the folders compilers and CMake search first. Defines cuda_runtime_headers
# (its headers, ahead of any others) and cuda_runtime_static (its static library with them), and confirms
# with a program built like the module that both are release 11.8, or stops saying what it found.

# "11.8" for 11080, the form of CUDART_VERSION.
function(keldrin_runtime_release var number)
    math(EXPR major "${number} / 1000")
    math(EXPR minor "${number} % 1000 / 10")
    set(${var} "${major}.${minor}" PARENT_SCOPE)
endfunction()

function(keldrin_header_release var folder)
    file(STRINGS "${folder}/cuda_runtime_api.h" define REGEX "^#define CUDART_VERSION +[0-9]+")
    if(define MATCHES "([0-9]+)$")
        keldrin_runtime_release(release ${CMAKE_MATCH_1})
        set(${var} "${release}" PARENT_SCOPE)
    else()
        set(${var} "none" PARENT_SCOPE)
    endif()
endfunction()

# The headers: the first folder on nvcc's include path whose cuda_runtime_api.h is 11.8's.
foreach(folder IN LISTS CMAKE_CUDA_TOOLKIT_INCLUDE_DIRECTORIES CMAKE_CUDA_IMPLICIT_INCLUDE_DIRECTORIES)
    if(EXISTS "${folder}/cuda_runtime_api.h")
        keldrin_header_release(release "${folder}")
        if(release STREQUAL "11.8")
            set(toolkit_headers "${folder}")
            break()
        endif()
        list(APPEND seen "${folder}: ${release}")
    endif()
endforeach()
if(NOT toolkit_headers)
    list(JOIN seen ", " seen)
    if(NOT seen)
        set(seen "none")
    endif()
    message(FATAL_ERROR "keldrin needs the CUDA 11.8 runtime headers, but ${CMAKE_CUDA_COMPILER} sees no "
                        "cuda_runtime_api.h of release 11.8 (${seen}); install Debian's nvidia-cuda-dev")
endif()

# Debian's toolkit keeps its headers in /usr/include, which the compilers search after /usr/local/include,
# where another toolkit may have put its own. Such names are linked from a folder of the build searched
# first, for the CUDA file and the stand-in alike.
set(overlay "${CMAKE_BINARY_DIR}/cuda_runtime_headers")
file(REMOVE_RECURSE "${overlay}")
foreach(folder IN LISTS CMAKE_CUDA_IMPLICIT_INCLUDE_DIRECTORIES CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(NOT folder STREQUAL toolkit_headers AND EXISTS "${folder}/cuda_runtime_api.h")
        list(APPEND other_headers "${folder}")
    endif()
endforeach()
list(REMOVE_DUPLICATES other_headers)
if(other_headers)
    file(GLOB names RELATIVE "${toolkit_headers}" "${toolkit_headers}/*")
    foreach(name IN LISTS names)
        foreach(folder IN LISTS other_headers)
            if(EXISTS "${folder}/${name}" AND NOT EXISTS "${overlay}/${name}")
                file(MAKE_DIRECTORY "${overlay}")
                file(CREATE_LINK "${toolkit_headers}/${name}" "${overlay}/${name}" SYMBOLIC)
            endif()
        endforeach()
    endforeach()
endif()
set(include_dirs "${toolkit_headers}")
if(EXISTS "${overlay}")
    list(PREPEND include_dirs "${overlay}")
endif()
# Kept for the tests' own programs against the runtime or the stand-in.
set(KELDRIN_CUDA_INCLUDE_DIRS "${include_dirs}" CACHE INTERNAL "The CUDA 11.8 runtime headers, in search order")

# The library: only where the chosen nvcc itself links from. CMake's own search would look first in
# folders (CUDAToolkit_ROOT, /usr/local/lib) that may hold another release's.
find_library(CUDA_cudart_static_LIBRARY cudart_static PATHS ${CMAKE_CUDA_HOST_IMPLICIT_LINK_DIRECTORIES}
             NO_DEFAULT_PATH)
if(NOT CUDA_cudart_static_LIBRARY)
    list(JOIN CMAKE_CUDA_HOST_IMPLICIT_LINK_DIRECTORIES ", " folders)
    message(FATAL_ERROR "keldrin found no libcudart_static.a where ${CMAKE_CUDA_COMPILER} links from "
                        "(${folders}); install Debian's nvidia-cuda-dev, or set CUDA_cudart_static_LIBRARY to "
                        "the CUDA 11.8 one")
endif()

# Confirmed once per library and headers: a CUDA program built the module's way reports the release of
# the headers it was compiled with and of the runtime linked into it.
find_package(Threads REQUIRED)
set(runtime_libraries "${CUDA_cudart_static_LIBRARY}" Threads::Threads ${CMAKE_DL_LIBS} rt)
set(checked "${CUDA_cudart_static_LIBRARY};${include_dirs}")
if(NOT keldrin_cuda_runtime_checked STREQUAL checked)
    try_run(ran built "${CMAKE_BINARY_DIR}/cuda_runtime_release"
            "${CMAKE_CURRENT_LIST_DIR}/cuda_runtime_release.cu"
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${include_dirs}" -DCMAKE_CUDA_RUNTIME_LIBRARY=None
                        -DCMAKE_CUDA_ARCHITECTURES=${CMAKE_CUDA_ARCHITECTURES}
            LINK_LIBRARIES ${runtime_libraries}
            COMPILE_OUTPUT_VARIABLE compiled
            RUN_OUTPUT_VARIABLE reported)
    if(NOT built OR NOT ran EQUAL 0 OR NOT reported MATCHES "^headers ([0-9]+)\nruntime ([^\n]+)")
        message(FATAL_ERROR "keldrin could not build and run a program against the CUDA runtime "
                            "${CUDA_cudart_static_LIBRARY}:\n${compiled}${reported}")
    endif()
    set(runtime_release "${CMAKE_MATCH_2}")
    keldrin_runtime_release(header_release ${CMAKE_MATCH_1})
    if(NOT runtime_release STREQUAL "11.8")
        message(FATAL_ERROR "keldrin needs the CUDA 11.8 runtime, but ${CUDA_cudart_static_LIBRARY} is of "
                            "release ${runtime_release}; set CUDA_cudart_static_LIBRARY to the 11.8 toolkit's "
                            "libcudart_static.a")
    endif()
    if(NOT header_release STREQUAL "11.8")
        list(JOIN include_dirs ", " folders)
        message(FATAL_ERROR "keldrin needs the CUDA 11.8 runtime headers, but the CUDA compile with ${folders} "
                            "first sees those of release ${header_release}")
    endif()
    set(keldrin_cuda_runtime_checked "${checked}" CACHE INTERNAL "Library and headers confirmed to be 11.8")
endif()

add_library(cuda_runtime_headers INTERFACE)
target_include_directories(cuda_runtime_headers INTERFACE ${include_dirs})
add_library(cuda_runtime_static INTERFACE)
target_link_libraries(cuda_runtime_static INTERFACE cuda_runtime_headers ${runtime_libraries})
