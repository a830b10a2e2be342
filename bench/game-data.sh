# Sourced by the benchmarks that install a game: the same game-like data everywhere, so that their
# figures can be set side by side.

# One large file: runs of text, repeated records and incompressible stretches.
game_data() {  # FILE MIB
  python3 - "$1" "$2" <<'PY'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 9))) for _ in range(500)]
with open(path, "wb") as out:
    left = mib * 1048576
    while left > 0:
        kind = rng.random()
        if kind < 0.4:
            block = os.urandom(65536)
        elif kind < 0.7:
            block = b" ".join(rng.choice(words) for _ in range(12000))[:65536]
        else:
            record = os.urandom(48)
            block = (record + bytes(16)) * 1024
        out.write(block[:left])
        left -= len(block[:left])
PY
}

# Many small files of 1 to 8 KiB in 50 folders, each half random bytes and half zeros.
small_files() {  # FOLDER COUNT
  python3 - "$1" "$2" <<'PY'
import os, random, sys
src = sys.argv[1]
rng = random.Random(11)
for i in range(int(sys.argv[2])):
    folder = os.path.join(src, f"d{i % 50}")
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(1024, 8192)
    half = os.urandom(size // 2)
    open(os.path.join(folder, f"f{i}.dat"), "wb").write(half + bytes(size - len(half)))
PY
}
