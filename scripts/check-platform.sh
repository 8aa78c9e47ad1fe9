#!/usr/bin/env bash
# Checks that portable code reaches the system only through the platform functions: no product source outside a
# linux/ folder includes a system header, and no object compiled from one calls a system function. Prints each use
# and fails when there is one.
# Usage: check-platform.sh SOURCE_ROOT OBJECT_FOLDER...
set -euo pipefail
root="$1"
shift

# The system's headers: POSIX and Linux interfaces. The C and C++ standard libraries' own headers, and those of the
# libraries the tiers are written against (libcurl, OpenSSL, zlib, ...), are not the system.
headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*<((sys|arpa|netinet|net|linux|asm|bits|gnu)/[^>]*|(unistd|fcntl|dlfcn|poll|pthread|pwd|grp|dirent|termios|netdb|ifaddrs|syslog|spawn|sched|semaphore|signal|utime|wait|mntent|execinfo|link|elf|libgen|malloc|endian|byteswap|glob|fnmatch|ucontext|ftw|shadow|utmp|paths)\.h)>'

# The system's functions: the file system below the standard streams, processes, the environment, users, sockets and
# byte order, signals, dynamic loading, memory mapping, clocks and terminals. Functions the C++ library calls from its
# inline code (the mutexes, std::this_thread) are not listed: the header check keeps out direct use of them.
functions=(
    getenv secure_getenv setenv unsetenv putenv clearenv environ __environ
    open open64 openat openat64 creat creat64 close read write pread pread64 pwrite pwrite64 lseek lseek64 fsync
    fdatasync ftruncate ftruncate64 truncate truncate64 dup dup2 dup3 pipe pipe2 fcntl fcntl64 ioctl sendfile
    stat stat64 lstat lstat64 fstat fstat64 fstatat fstatat64 statx statfs statfs64 statvfs statvfs64 __xstat
    __lxstat __fxstat __xstat64 __lxstat64 __fxstat64 access faccessat chmod fchmod fchmodat chown fchown lchown
    utime utimes utimensat futimens mkdir mkdirat rmdir unlink unlinkat renameat renameat2 link linkat symlink
    symlinkat readlink readlinkat realpath opendir fdopendir readdir readdir64 closedir scandir mkstemp mkstemps
    mkdtemp getcwd chdir fchdir flock lockf umask
    socket socketpair bind listen accept accept4 connect send sendto sendmsg recv recvfrom recvmsg getsockopt
    setsockopt getsockname getpeername shutdown getaddrinfo freeaddrinfo gai_strerror gethostbyname gethostname
    inet_pton inet_ntop inet_addr inet_ntoa htonl htons ntohl ntohs poll ppoll select pselect epoll_create
    epoll_create1 epoll_ctl epoll_wait epoll_pwait eventfd timerfd_create signalfd
    fork vfork execv execve execvp execvpe execl execle execlp posix_spawn posix_spawnp waitpid waitid wait wait4
    kill killpg sigaction sigprocmask sigemptyset sigaddset pthread_sigmask pthread_kill pthread_create
    pthread_setname_np getpid getppid gettid getuid geteuid getgid getegid setuid seteuid setgid setegid setsid
    getpwuid getpwuid_r getpwnam getpwnam_r getgrgid getgrgid_r getgrnam getlogin getlogin_r
    dlopen dlsym dlclose dlerror dladdr mmap mmap64 munmap mprotect madvise mlock munlock
    clock_gettime gettimeofday sleep usleep sysconf uname isatty ttyname prctl syscall
)

status=0
sources=$(cd "$root" && find core crypto net base workflow skin browser host \( -name '*.cpp' -o -name '*.h' \) \
    -not -path '*/linux/*' | sort)
found=$(cd "$root" && grep -n -E "$headers" $sources || true)
if [[ -n "$found" ]]; then
    echo "Portable sources include system headers (move the use behind a platform function in a linux/ folder):" >&2
    sed 's/^/    /' <<<"$found" >&2
    status=1
fi

listed=$(printf '%s\n' "${functions[@]}")
# One line per object and system function it calls: "object: function".
calls=$(for folder in "$@"; do
    (cd "$folder" && find . -name '*.o' -not -path '*/linux/*' -print0 | xargs -0 -r nm -A -u)
done | awk -v listed="$listed" 'BEGIN { n = split(listed, names, "\n"); for (i = 1; i <= n; i++) system_[names[i]] = 1 }
    { name = $NF; sub(/@.*/, "", name); if (name in system_) { sub(/:$/, "", $1); sub(/^\.\//, "", $1); print $1 ": " name } }' |
    sort -u)
if [[ -n "$calls" ]]; then
    echo "Portable objects call system functions (move the call behind a platform function in a linux/ folder):" >&2
    sed 's/^/    /' <<<"$calls" >&2
    status=1
fi
exit $status
