#!/usr/bin/env python3
"""Prints what a kqmon run publishes (kqmon --publish), one line a message,
and says when messages of a topic were lost (a gap in its sequence numbers).

    examples/subscribe.py tcp://127.0.0.1:5556 event/ source/
    examples/subscribe.py tcp://rig1.lab:5556 event/2/ --publisher-key rig1.pub --subscribe-key my.key

TOPIC prefixes choose what is received (all when none is given): hello,
event/BOX/KIND/LINE, stamp/BOX, source/BOX, slip/BOX, raw/BOX, end, and
batch/BOX (many of a box's messages at once, printed one a line). With
CURVE (kqmon --publish-key), give kqmon's public key file and a key pair
made by kqmon --make-keys whose public key is in kqmon's allow file.

Needs pyzmq (Debian: python3-zmq).
"""

import argparse
import json
import re

import zmq


def key(path, name):
    """The Z85 key on the `name = ...` line of a kqmon key file."""
    with open(path) as f:
        found = re.search(r"^%s\s*=\s*(\S+)\s*$" % name, f.read(), re.M)
    if not found:
        raise SystemExit(f"{path} holds no {name}")
    return found.group(1).encode()


def main():
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("endpoint", help="where kqmon publishes, such as tcp://127.0.0.1:5556")
    parser.add_argument("topics", nargs="*", help="topic prefixes to receive (default: all)")
    parser.add_argument("--publisher-key", help="kqmon's public key file (kqmon.pub), for CURVE")
    parser.add_argument("--subscribe-key", help="this subscriber's key pair (kqmon.key), for CURVE")
    args = parser.parse_args()

    socket = zmq.Context().socket(zmq.SUB)
    if args.publisher_key or args.subscribe_key:
        if not (args.publisher_key and args.subscribe_key):
            raise SystemExit("CURVE needs both --publisher-key and --subscribe-key")
        socket.curve_serverkey = key(args.publisher_key, "public-key")
        socket.curve_publickey = key(args.subscribe_key, "public-key")
        socket.curve_secretkey = key(args.subscribe_key, "secret-key")
    socket.connect(args.endpoint)
    for topic in args.topics or [""]:
        socket.subscribe(topic.encode())

    last = {}  # the last sequence number of each topic
    try:
        while True:
            frames = socket.recv_multipart()
            topic, body = frames[0].decode(), json.loads(frames[1])
            seq = body["seq"]
            if topic in last and seq != last[topic] + 1:
                print(f"-- {seq - last[topic] - 1} messages of {topic} lost")
            last[topic] = seq
            if topic.startswith("batch/"):
                for line in frames[2].decode().splitlines():
                    print(topic, line)
                continue
            if topic.startswith("raw/"):
                body["bytes"] = frames[2].hex()
            print(topic, json.dumps(body), flush=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
