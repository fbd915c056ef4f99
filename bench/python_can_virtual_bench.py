#!/usr/bin/python3
"""The peer of can_client_bench: the same frames through python-can's in-process virtual
bus. One bus instance sends as fast as it can from one thread, a second one on the same
channel reads with blocking receives on another. Prints one line:
    <frames received> <seconds> <process CPU seconds>
Usage: python_can_virtual_bench.py [frames]   (default 200000)"""

import struct
import sys
import threading
import time

import can


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    sender = can.Bus(interface="virtual", channel="bench", receive_own_messages=False)
    reader = can.Bus(interface="virtual", channel="bench", receive_own_messages=False)
    received = 0

    def read():
        nonlocal received
        while received < frames:
            if reader.recv(timeout=1.0) is None:
                return  # nothing for a whole second: the sender is done
            received += 1

    cpu_start = time.process_time()
    start = time.perf_counter()
    thread = threading.Thread(target=read)
    thread.start()
    for sequence in range(frames):
        data = struct.pack(">II", sequence, 0)
        sender.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=data))
    thread.join()
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu_start
    sender.shutdown()
    reader.shutdown()
    print(received, seconds, cpu)


if __name__ == "__main__":
    main()
