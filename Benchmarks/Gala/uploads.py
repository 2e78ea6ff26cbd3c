#!/usr/bin/env python3
"""A crowd of photo uploads against a running engine's event edition: COUNT devices upload one photo
of SIZE bytes each, all at once, then every device whose upload was acknowledged names it in its
answer. Prints how many were answered 200, 503 or not at all, whether every acknowledged photo is on
disk whole and named in the published answers.csv, and the engine's resident memory before and at its
peak (VmRSS, VmHWM) with the rise as a ratio of the allowance given. Exit status 1 when an upload
went unanswered or an acknowledged photo is missing; the memory figure is reported, not judged."""

import argparse
import http.client
import json
import os
import threading


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(value):
    return int(value.split()[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--engine-pid", type=int, required=True)
    parser.add_argument("--event", required=True)
    parser.add_argument("--answers", required=True)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--size", type=int, default=6 * 1024 * 1024)
    parser.add_argument("--allowance-mib", type=int, default=128)
    args = parser.parse_args()

    def request(method, target, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=120)
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        except OSError:
            return None, b""
        finally:
            connection.close()

    request("GET", "/gala.json")
    idle = kib(status_of(args.engine_pid)["VmRSS"])

    photo = b"\xFF\xD8\xFF" + bytes(args.size - 3)
    results = [None] * args.count
    start = threading.Barrier(args.count)

    def upload(i):
        device = f"upload-device-{i:04d}"
        start.wait()
        results[i] = request("POST", f"/gala/photo?form=f1&question=pics&device={device}", photo)

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(args.count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    peak = kib(status_of(args.engine_pid)["VmHWM"])

    statuses = [status for status, _ in results]
    accepted = {}
    for i, (status, body) in enumerate(results):
        if status == 200:
            accepted[f"upload-device-{i:04d}"] = json.loads(body)["photo"]
    for device, name in accepted.items():
        answer = json.dumps({"form": "f1", "device": device, "answers": {"pics": [name]}})
        status, _ = request("POST", "/gala/answer", answer, {"Content-Type": "application/json"})
        if status != 204:
            print(f"answer naming {name}: {status}")

    stored = os.path.join(args.event, "photos", "f1")
    files = {os.path.splitext(name)[0]: name for name in os.listdir(stored)} if os.path.isdir(stored) else {}
    with open(os.path.join(args.answers, "Uploads", "answers.csv"), encoding="utf-8") as csv_file:
        csv = csv_file.read()
    missing = [name for name in accepted.values()
               if name not in files or os.path.getsize(os.path.join(stored, files[name])) != args.size
               or f"photos/{files[name]}" not in csv]

    unanswered = statuses.count(None)
    others = len(statuses) - statuses.count(200) - statuses.count(503) - unanswered
    print(f"{args.count} concurrent uploads of {args.size / 1048576:.0f} MiB: {statuses.count(200)} stored (200), "
          f"{statuses.count(503)} busy (503), {others} other answers, {unanswered} unanswered")
    print(f"acknowledged photos missing on disk or in answers.csv: {len(missing)}")
    rise = (peak - idle) / 1024
    print(f"engine memory: idle {idle / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB, rise {rise:.0f} MiB "
          f"({rise / args.allowance_mib:.2f} x the {args.allowance_mib} MiB allowance)")
    return 1 if unanswered or missing else 0


if __name__ == "__main__":
    raise SystemExit(main())
