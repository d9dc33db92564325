"""Allocation-heavy: many short-lived lists, bytes and dictionaries."""


def churn(rounds):
    total = 0
    for i in range(rounds):
        items = [j for j in range(200)]
        blob = bytes(512 + (i % 64))
        table = {k: items[k] for k in range(0, 200, 4)}
        total += len(items) + len(blob) + len(table)
    return total


def big_blocks(rounds):
    kept = []
    for i in range(rounds):
        kept.append(bytearray(256 * 1024))
        if len(kept) > 16:
            kept.pop(0)
    return len(kept)


def main():
    churn(100000)
    big_blocks(2000)


if __name__ == "__main__":
    main()
