#!/usr/bin/env python3
"""cancel_event.py create|signal|remove HEX: the cancel event Local\\QuorvaneDownloadCancel-HEX
that a setup program owns, made here so that the benchmark can start quorvane-fetch directly.

The Linux build keeps a named event as a POSIX named semaphore "/quorvane-event-" followed by
the name with every byte other than letters, digits and "-_." written as %XX; signalled means a
value above zero.
"""
import ctypes
import os
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
libc.sem_post.argtypes = [ctypes.c_void_p]
libc.sem_close.argtypes = [ctypes.c_void_p]
libc.sem_unlink.argtypes = [ctypes.c_char_p]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: cancel_event.py create|signal|remove HEX")
    action, digits = sys.argv[1], sys.argv[2]
    name = ("/quorvane-event-Local%5CQuorvaneDownloadCancel-" + digits).encode()
    if action == "remove":
        libc.sem_unlink(name)
        return
    flags = os.O_CREAT if action == "create" else 0
    semaphore = libc.sem_open(name, flags, 0o600, 0)
    if semaphore in (None, ctypes.c_void_p(-1).value):
        sys.exit("cancel_event.py: sem_open: " + os.strerror(ctypes.get_errno()))
    if action == "signal":
        libc.sem_post(semaphore)
    libc.sem_close(semaphore)


main()
