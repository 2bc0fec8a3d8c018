# Included before project(): sets CMAKE_CUDA_COMPILER to the CUDA 11.8 nvcc and CMAKE_CUDA_HOST_COMPILER
# to a host compiler it supports, and puts the 11.8 tools first on PATH, or stops saying what is missing.
# CUDACXX, CUDAToolkit_ROOT and CUDAHOSTCXX (or the CMake variables) win; otherwise the first fit is taken
# from PATH, then from the usual toolkit locations. A newer toolkit would fail CMake's own compiler test on
# compute capability 5.2 with a far less helpful message.
function(keldrin_cuda_release var tool program)
    execute_process(COMMAND ${program} --version OUTPUT_VARIABLE out ERROR_QUIET)
    string(REGEX MATCH "release [0-9.]+" release "${out}")
    if(NOT release)
        set(release "not a working ${tool}")
    endif()
    set(${var} "${release}" PARENT_SCOPE)
endfunction()

# nvcc 11.8 takes GNU up to 11. Clang says GNU 4 and is left to nvcc's own check.
set(supported_host "^GNU ([0-9]|1[01])$")
function(keldrin_host_version var program)
    execute_process(COMMAND ${program} -dM -E -x c++ /dev/null OUTPUT_VARIABLE macros ERROR_QUIET)
    if(macros MATCHES "#define __GNUC__ ([0-9]+)")
        set(${var} "GNU ${CMAKE_MATCH_1}" PARENT_SCOPE)
    else()
        set(${var} "not a working C++ compiler" PARENT_SCOPE)
    endif()
endfunction()

# find_program validators; what they turn down is kept for the messages.
function(keldrin_fits_toolkit ok program)
    get_filename_component(tool "${program}" NAME)
    keldrin_cuda_release(release ${tool} ${program})
    if(NOT release STREQUAL "release 11.8")
        set(${ok} FALSE PARENT_SCOPE)
        set_property(GLOBAL APPEND PROPERTY keldrin_seen_${tool} "${program} is ${release}")
    endif()
endfunction()
function(keldrin_fits_host ok program)
    keldrin_host_version(version ${program})
    if(NOT version MATCHES "${supported_host}")
        set(${ok} FALSE PARENT_SCOPE)
        set_property(GLOBAL APPEND PROPERTY keldrin_seen_host "${program} is ${version}")
    endif()
endfunction()
function(keldrin_seen var kind)
    get_property(seen GLOBAL PROPERTY keldrin_seen_${kind})
    list(JOIN seen ", " seen)
    if(NOT seen)
        set(seen "none found")
    endif()
    set(${var} "${seen}" PARENT_SCOPE)
endfunction()

# The nvcc and host compiler given by the environment, if any. A toolkit named by CUDAToolkit_ROOT gives
# its nvcc unless CUDACXX names one, and must be 11.8 either way: the runtime comes from the chosen nvcc's
# toolkit, so another release there would not be what gets linked.
if(NOT "${CUDAToolkit_ROOT}" STREQUAL "")
    set(toolkit_root "${CUDAToolkit_ROOT}")
elseif(NOT "$ENV{CUDAToolkit_ROOT}" STREQUAL "")
    set(toolkit_root "$ENV{CUDAToolkit_ROOT}")
endif()
if(toolkit_root)
    keldrin_cuda_release(release nvcc "${toolkit_root}/bin/nvcc")
    if(NOT release STREQUAL "release 11.8")
        message(FATAL_ERROR "keldrin needs the CUDA 11.8 toolkit, but the nvcc of CUDAToolkit_ROOT "
                            "(${toolkit_root}/bin/nvcc) is ${release}; point CUDAToolkit_ROOT at the 11.8 "
                            "toolkit or unset it")
    endif()
endif()
if(NOT "$ENV{CUDACXX}" STREQUAL "")
    set(given_nvcc "$ENV{CUDACXX}")
    set(given_nvcc_by CUDACXX)
elseif(toolkit_root)
    set(given_nvcc "${toolkit_root}/bin/nvcc")
    set(given_nvcc_by CUDAToolkit_ROOT)
endif()
if(NOT "$ENV{CUDAHOSTCXX}" STREQUAL "")
    set(given_host "$ENV{CUDAHOSTCXX}")
endif()

# CMake keeps the compilers of a build folder's first configure and would ignore a new choice in silence.
function(keldrin_refuse_new_choice variable given configured)
    if(given STREQUAL "")
        return()
    endif()
    if(IS_ABSOLUTE "${given}")
        set(given_program "${given}")
    else()
        find_program(given_program "${given}" NO_CACHE)
    endif()
    file(REAL_PATH "${given_program}" given_real)
    file(REAL_PATH "${configured}" configured_real)
    if(NOT given_real STREQUAL configured_real)
        message(FATAL_ERROR "keldrin: ${variable} gives ${given}, but this build folder was configured "
                            "with ${configured}, which CMake keeps; remove the build folder "
                            "(${CMAKE_BINARY_DIR}) to build with the new one")
    endif()
endfunction()
if(DEFINED CACHE{keldrin_configured_with})
    list(GET keldrin_configured_with 0 configured_nvcc)
    list(GET keldrin_configured_with 1 configured_host)
    keldrin_refuse_new_choice("${given_nvcc_by}" "${given_nvcc}" "${configured_nvcc}")
    keldrin_refuse_new_choice(CUDAHOSTCXX "${given_host}" "${configured_host}")
endif()

block()
    # The usual toolkit locations count as system folders: searched after PATH, and left out with
    # -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF.
    set(CMAKE_SYSTEM_PROGRAM_PATH /usr/local/cuda-11.8/bin /usr/local/cuda/bin /usr/lib/nvidia-cuda-toolkit/bin
        /opt/cuda/bin)
    # A cached value wins, as a -D one does; one left by a failed search does not.
    if(given_nvcc AND NOT CMAKE_CUDA_COMPILER)
        set(CMAKE_CUDA_COMPILER "${given_nvcc}" CACHE FILEPATH "The CUDA 11.8 nvcc" FORCE)
    elseif(NOT given_nvcc)
        find_program(CMAKE_CUDA_COMPILER nvcc VALIDATOR keldrin_fits_toolkit)
    endif()
    if(given_host AND NOT CMAKE_CUDA_HOST_COMPILER)
        set(CMAKE_CUDA_HOST_COMPILER "${given_host}" CACHE FILEPATH "The host compiler of nvcc" FORCE)
    elseif(NOT given_host)
        find_program(CMAKE_CUDA_HOST_COMPILER NAMES g++-11 g++-10 g++-9 g++-8 g++-7 g++-6 g++
                     VALIDATOR keldrin_fits_host)
    endif()
endblock()

# A given one that does not fit is refused here; one that was found has passed this already.
if(CMAKE_CUDA_COMPILER)
    keldrin_cuda_release(release nvcc ${CMAKE_CUDA_COMPILER})
    if(NOT release STREQUAL "release 11.8")
        message(FATAL_ERROR "keldrin needs the CUDA 11.8 toolkit, but the nvcc found (${CMAKE_CUDA_COMPILER}) "
                            "is ${release}; set CUDACXX to the 11.8 nvcc")
    endif()
endif()
if(CMAKE_CUDA_HOST_COMPILER)
    keldrin_host_version(version ${CMAKE_CUDA_HOST_COMPILER})
    if(NOT version MATCHES "${supported_host}")
        message(FATAL_ERROR "keldrin needs a host compiler that nvcc 11.8 supports, but the one found "
                            "(${CMAKE_CUDA_HOST_COMPILER}) is ${version}; set CUDAHOSTCXX to g++ 11 or older")
    endif()
endif()

# None fits: one message with what was seen and what would do.
if(NOT CMAKE_CUDA_COMPILER)
    keldrin_seen(seen nvcc)
    list(APPEND lacking "no CUDA 11.8 nvcc (${seen})")
    list(APPEND packages nvidia-cuda-toolkit nvidia-cuda-dev)
    list(APPEND variables "CUDACXX to the 11.8 nvcc")
endif()
if(NOT CMAKE_CUDA_HOST_COMPILER)
    keldrin_seen(seen host)
    list(APPEND lacking "no g++ that nvcc 11.8 supports (${seen})")
    list(APPEND packages g++-11)
    list(APPEND variables "CUDAHOSTCXX to g++ 11 or older")
endif()
if(lacking)
    list(JOIN lacking " and " lacking)
    list(JOIN packages " " packages)
    list(JOIN variables " and " variables)
    message(FATAL_ERROR "keldrin found ${lacking}; install Debian's ${packages}, or set ${variables}")
endif()

# nvcc runs ptxas and the toolkit's other tools from PATH, so the 11.8 ones must come first there: for
# CMake's compiler test now, and through the launcher for every CUDA compile of the build.
get_filename_component(nvcc_dir "${CMAKE_CUDA_COMPILER}" DIRECTORY)
file(REAL_PATH "${CMAKE_CUDA_COMPILER}" nvcc_real)
get_filename_component(nvcc_real_dir "${nvcc_real}" DIRECTORY)
find_program(ptxas ptxas HINTS ${nvcc_dir} ${nvcc_real_dir} VALIDATOR keldrin_fits_toolkit NO_CACHE)
if(NOT ptxas)
    keldrin_seen(seen ptxas)
    message(FATAL_ERROR "keldrin needs the CUDA 11.8 toolkit, but found no ptxas of release 11.8 beside "
                        "${CMAKE_CUDA_COMPILER} or on PATH (${seen})")
endif()
get_filename_component(cuda_tools "${ptxas}" DIRECTORY)
set(ENV{PATH} "${cuda_tools}:$ENV{PATH}")
set(CMAKE_CUDA_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env "PATH=$ENV{PATH}" ${CMAKE_CUDA_COMPILER_LAUNCHER})

# What this folder was configured with, for the check above on the next configure.
set(keldrin_configured_with "${CMAKE_CUDA_COMPILER};${CMAKE_CUDA_HOST_COMPILER}" CACHE INTERNAL "")
