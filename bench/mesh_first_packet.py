#!/usr/bin/env python3
"""Prints when the first IPv4 packet from a new source arrives on a device, for the mesh bench.

    python3 bench/mesh_first_packet.py DEV LIMIT_SECONDS [SKIP_ADDRESS ...]

Prints "ready" once listening, then "first EPOCH_SECONDS SOURCE" (exit 0) or "none" (exit 1).
"""
import select
import socket
import sys
import time

ETH_P_ALL = 0x0003


def main():
    dev, limit, skip = sys.argv[1], float(sys.argv[2]), set(sys.argv[3:])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.bind((dev, 0))
    print("ready", flush=True)
    end = time.time() + limit
    while True:
        ready, _, _ = select.select([s], [], [], max(0.0, end - time.time()))
        if not ready:
            print("none", flush=True)
            return 1
        data, addr = s.recvfrom(65535)
        now = time.time()
        # The engine's own sends out of the tun device are not arrivals.
        if addr[2] == socket.PACKET_OUTGOING or len(data) < 20 or data[0] >> 4 != 4:
            continue
        src = socket.inet_ntoa(data[12:16])
        if src in skip:
            continue
        print(f"first {now:.6f} {src}", flush=True)
        return 0


if __name__ == "__main__":
    sys.exit(main())
