# Native 32-bit (i386) Linux build with gcc -m32; needs gcc-multilib and g++-multilib.
# Large-file support for everything built for this target: 64-bit offsets, sizes and inode
# numbers in every file call (stat, open, lseek become their 64-bit forms), so that a file past
# 2 GiB, or one with an inode number beyond 32 bits (usual on overlay file systems), is a file
# like any other.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
