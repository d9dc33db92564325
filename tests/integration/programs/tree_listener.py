"""A stand-in for the first process's socket: binds `socket_path`, then (as root, when a user id
is given) takes that user's identity before it starts listening, so that the listener's
credentials are that user's. Prints "listening", accepts connections and counts the bytes they
bring until its standard input closes, then prints "received N"."""

import os
import select
import socket
import sys


def main():
    socket_path = sys.argv[1]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    if len(sys.argv) > 2:
        user = int(sys.argv[2])
        os.setgroups([])
        os.setgid(user)
        os.setuid(user)
    listener.listen(16)
    print("listening", flush=True)
    received = 0
    connections = []
    stdin = sys.stdin.fileno()
    while True:
        readable, _, _ = select.select([listener, stdin, *connections], [], [])
        if stdin in readable:
            if not os.read(stdin, 100):
                break
        for ready in readable:
            if ready is listener:
                connections.append(listener.accept()[0])
            elif ready is not stdin:
                data = ready.recv(65536)
                received += len(data)
                if not data:
                    connections.remove(ready)
                    ready.close()
    print("received", received, flush=True)


main()
