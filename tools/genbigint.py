#!/usr/bin/env python3
# Writes the big-integer case table (tests/data/crypto/bigint_cases.txt) with python's int as the oracle.
# Each line: operation, then hexadecimal operands and the expected result ('-' prefix for negatives).
import random
import sys


def h(v):
    return ("-" if v < 0 else "") + format(abs(v), "X")


def rnd(rng, bits, signed=False):
    v = rng.getrandbits(bits) | (1 << (bits - 1))
    return -v if signed and rng.random() < 0.5 else v


def main():
    rng = random.Random(20261214)
    sizes = [32, 33, 63, 64, 65, 127, 128, 255, 256, 521, 1024, 2047, 2048, 4096, 8192]
    lines = []
    for bits in sizes:
        for _ in range(3):
            a = rnd(rng, bits, True)
            b = rnd(rng, rng.choice(sizes[: sizes.index(bits) + 1]), True)
            lines.append(f"add {h(a)} {h(b)} {h(a + b)}")
            lines.append(f"sub {h(a)} {h(b)} {h(a - b)}")
            s = rng.randrange(0, 200)
            sign = -1 if a < 0 else 1
            lines.append(f"shl {h(a)} {s:X} {h(a << s if a >= 0 else -((-a) << s))}")
            lines.append(f"shr {h(a)} {s:X} {h(sign * (abs(a) >> s))}")
            m = rnd(rng, rng.choice(sizes[: sizes.index(bits) + 1]))
            x, y = abs(a), abs(b)
            lines.append(f"mod {h(x)} {h(m)} {h(x % m)}")
            lines.append(f"mulmod {h(x)} {h(y)} {h(m)} {h(x * y % m)}")
            lines.append(f"sqrmod {h(x)} {h(m)} {h(x * x % m)}")
            mo = m | 1
            if mo > 1:
                u = x % mo
                if u != 0 and __import__("math").gcd(u, mo) == 1:
                    lines.append(f"inv {h(u)} {h(mo)} {h(pow(u, -1, mo))}")
            # Full-size exponents only up to 2048 bits keep the table fast under the sanitizers.
            e = rnd(rng, rng.choice([1, 2, 17, 64, 256] + ([bits] if bits <= 2048 else [])))
            lines.append(f"expmod {h(x)} {h(e)} {h(mo)} {h(pow(x, e, mo))}")
    lines.append("expmod 41 11 CA1 AE6")
    lines.append("expmod 41 0 CA1 1")
    lines.append("inv 3 7 5")
    sys.stdout.write("\n".join(lines) + "\n")


main()
