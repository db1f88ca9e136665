#!/usr/bin/python3
"""Kills and full disks against the quilt tool, as a user's machine sees them.

  /usr/bin/python3 bench/cache/trials.py [BUILD_DIR]   (default build/release)

1. kill -9 of `quilt pack` extending a 20 000-tile cache by 20 000 tiles, at 25
   random moments: afterwards the cache must be, byte for byte, the old one or
   the one a clean extension makes (after `quilt cache recover`, as a host's
   next open would do).
2. A full disk (a 4 MiB tmpfs, needs root) while `quilt pack` extends a
   38-tile cache by 72 tiles, free space swept 0 to 1000 KB in 41 steps: rc 0
   and the new cache, or rc 1 and the old one.
3. A full disk while building a new cache from a 4.7 MB store with 2 MB free.
4. kill -9 of `quilt fetch --force` at 64 random moments: temporaries left in
   the zoom folders, and what the next fetch leaves of them.

Prints one line per trial kind; loses nothing when every "lost" figure is 0.
"""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
QUILT = os.path.join(BUILD, "tools", "quilt")


def tile_name(zoom, n):
    letters = ["t"] * zoom
    for i in range(zoom - 1, 0, -1):
        letters[i] = "qrst"[n % 4]
        n //= 4
    return "".join(letters)


def make_tiles(root, zoom, count, sizes, rng):
    folder = os.path.join(root, str(zoom))
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        with open(os.path.join(folder, tile_name(zoom, n) + ".jpg"), "wb") as out:
            out.write(rng.randbytes(rng.randint(*sizes)))


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def pack(store, cache, **kwargs):
    return subprocess.run([QUILT, "pack", "-q", store, cache], capture_output=True, text=True,
                          timeout=600, **kwargs)


def recover(cache):
    return subprocess.run([QUILT, "cache", "recover", cache], capture_output=True, text=True,
                          timeout=600)


def put(path, data):
    with open(path, "wb") as out:
        out.write(data)
    journal = path + "-journal"
    if os.path.exists(journal):
        os.remove(journal)


def kill_pack_trials(work, rng):
    store = os.path.join(work, "store")
    old_store = os.path.join(work, "old")
    make_tiles(old_store, 9, 20000, (200, 800), random.Random(9))
    shutil.copytree(os.path.join(old_store, "9"), os.path.join(store, "9"))
    make_tiles(store, 10, 20000, (200, 800), rng)
    cache = os.path.join(work, "kill.qcf")
    assert pack(old_store, cache).returncode == 0
    old = read(cache)
    start = time.monotonic()
    assert pack(store, cache).returncode == 0
    whole = time.monotonic() - start
    new = read(cache)
    outcome = {"old": 0, "new": 0, "lost": 0, "rolled back": 0}
    for _ in range(25):
        put(cache, old)
        child = subprocess.Popen([QUILT, "pack", "-q", store, cache], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, whole))
        child.send_signal(signal.SIGKILL)
        child.wait()
        stopped = struct.unpack_from("<q", read(cache), 8)[0] == 0
        recover(cache)
        after = read(cache)
        if after == old:
            outcome["old"] += 1
            outcome["rolled back"] += stopped
        elif after == new:
            outcome["new"] += 1
        else:
            outcome["lost"] += 1
    print("kill -9 of pack extending 20000 tiles by 20000, 25 trials (%.2f s a run): "
          "%d old cache (%d rolled back from the journal), %d new cache, %d lost"
          % (whole, outcome["old"], outcome["rolled back"], outcome["new"], outcome["lost"]))


def full_disk_trials(work, rng):
    disk = os.path.join(work, "disk")
    os.makedirs(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk],
                      capture_output=True).returncode != 0:
        print("full disk: skipped, cannot mount a tmpfs here (needs root)")
        return
    try:
        store = os.path.join(work, "small")
        old_store = os.path.join(work, "small-old")
        make_tiles(old_store, 6, 38, (8000, 19000), random.Random(6))
        shutil.copytree(os.path.join(old_store, "6"), os.path.join(store, "6"))
        make_tiles(store, 7, 72, (8000, 19000), rng)
        cache = os.path.join(disk, "tiles.qcf")
        filler = os.path.join(disk, "filler")
        assert pack(old_store, cache).returncode == 0
        old = read(cache)
        assert pack(store, cache).returncode == 0
        new = read(cache)
        counts = {"rc 0, new cache": 0, "rc 1, old cache": 0, "lost": 0}
        messages = set()
        for step in range(41):
            free = step * 25 * 1024
            put(cache, old)
            fill(disk, filler, free)
            result = pack(store, cache)
            os.remove(filler)
            recover(cache)
            after = read(cache)
            if result.returncode == 0 and after == new:
                counts["rc 0, new cache"] += 1
            elif result.returncode == 1 and after == old:
                counts["rc 1, old cache"] += 1
                messages.add(result.stderr.strip().split(": ")[-1])
            else:
                counts["lost"] += 1
        print("full disk extending 38 tiles by 72, 0-1000 KB free, 41 trials: %s; failures said: %s"
              % (", ".join("%d %s" % (v, k) for k, v in counts.items()), "; ".join(sorted(messages))))

        # A new cache from a 4.7 MB store with 2 MB free.
        big = os.path.join(work, "big")
        make_tiles(big, 8, 348, (11000, 16000), rng)
        os.remove(cache)
        fill(disk, filler, 2 * 1024 * 1024)
        result = pack(big, cache)
        os.remove(filler)
        print("full disk building a new cache (4.7 MB store, 2 MB free): rc %d, %s, %s"
              % (result.returncode, "a cache file left" if os.path.exists(cache) else "no file left",
                 result.stderr.strip() or result.stdout.strip()))
    finally:
        subprocess.run(["umount", "-l", disk])


def fill(disk, filler, free):
    stat = os.statvfs(disk)
    available = stat.f_bavail * stat.f_frsize
    with open(filler, "wb") as out:
        left = max(available - free, 0)
        chunk = b"F" * 65536
        while left > 0:
            try:
                out.write(chunk[:min(left, len(chunk))])
                out.flush()
            except OSError:
                break
            left -= min(left, len(chunk))


def kill_fetch_trials(work, rng):
    server = subprocess.Popen([QUILT, "serve", "--synthetic", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        port = line.strip().rsplit(":", 1)[-1]
        store = os.path.join(work, "fetched")
        fetch = [QUILT, "fetch", "--store", store, "--tiles", "0,0,15,15", "--zoom", "4",
                 "--force", "--proxy", "127.0.0.1:" + port]
        subprocess.run(fetch, capture_output=True, timeout=600)
        start = time.monotonic()
        subprocess.run(fetch, capture_output=True, timeout=600)
        whole = time.monotonic() - start
        folder = os.path.join(store, "5")
        temporaries = lambda: {name for name in os.listdir(folder) if name.startswith(".quilt-")}
        left_behind = 0
        for _ in range(64):
            before = temporaries()
            child = subprocess.Popen(fetch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole))
            child.send_signal(signal.SIGKILL)
            child.wait()
            left_behind += len(temporaries() - before)
        # A fetch that runs to its end, over the same zoom folder.
        subprocess.run(fetch, capture_output=True, timeout=600)
        remaining = len(temporaries())
        partial = 0
        for name in os.listdir(folder):
            data = read(os.path.join(folder, name))
            if not name.startswith(".") and not (data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9")):
                partial += 1
        print("kill -9 of fetch --force (256 tiles, %.2f s a run), 64 trials: %d kills left a "
              "temporary, %d temporaries left after a whole fetch, %d partial tiles"
              % (whole, left_behind, remaining, partial))
    finally:
        server.terminate()
        server.wait()


def main():
    rng = random.Random(16)
    work = tempfile.mkdtemp(prefix="quilt-trials-")
    try:
        kill_pack_trials(work, rng)
        full_disk_trials(work, rng)
        kill_fetch_trials(work, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
