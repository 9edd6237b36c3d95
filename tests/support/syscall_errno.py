"""Runs a program with one system call answered by an error number, as a sandbox's seccomp filter
answers the calls that it does not allow:

    python3 syscall_errno.py fallocate ENOSYS program [args...]

The filter holds for the program and everything it starts. `filter_refusal()` says why a filter
cannot be installed on this machine, or None when it can.
"""

import ctypes
import errno
import os
import platform
import struct
import subprocess
import sys

# The audit architecture and the number of each call that tests answer, per processor.
_ARCHITECTURES = {
    "x86_64": (0xC000003E, {"fallocate": 285}),
    "aarch64": (0xC00000B7, {"fallocate": 47}),
}
_LOAD_WORD = 0x20  # BPF_LD | BPF_W | BPF_ABS
_JUMP_IF_EQUAL = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
_RETURN = 0x06  # BPF_RET | BPF_K
_RET_ERRNO = 0x00050000
_RET_ALLOW = 0x7FFF0000
_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]


def _install(call, error_number):
    arch, numbers = _ARCHITECTURES[platform.machine()]
    steps = [
        (_LOAD_WORD, 0, 0, 4),  # seccomp_data.arch
        (_JUMP_IF_EQUAL, 0, 3, arch),
        (_LOAD_WORD, 0, 0, 0),  # seccomp_data.nr
        (_JUMP_IF_EQUAL, 0, 1, numbers[call]),
        (_RETURN, 0, 0, _RET_ERRNO | error_number),
        (_RETURN, 0, 0, _RET_ALLOW),
    ]
    code = b"".join(struct.pack("HBBI", *step) for step in steps)
    libc = ctypes.CDLL(None, use_errno=True)
    program = _Program(len(steps), code)
    for args in ((_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0),
                 (_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.addressof(program), 0, 0)):
        if libc.prctl(*(ctypes.c_ulong(arg) for arg in args)) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def filter_refusal():
    if platform.machine() not in _ARCHITECTURES:
        return f"no system call numbers known for {platform.machine()}"
    probe = subprocess.run([sys.executable, __file__, "fallocate", "ENOSYS", "true"], capture_output=True, text=True)
    return None if probe.returncode == 0 else f"a seccomp filter cannot be installed: {probe.stderr.strip()}"


if __name__ == "__main__":
    call, error_name, *command = sys.argv[1:]
    _install(call, getattr(errno, error_name))
    os.execvp(command[0], command)
