"""Forked workers doing CPU work: a multiprocessing pool of 4 (fork start method) runs 300 tasks,
one at a time each, that build a large list of numbers and a few thousand words, score the words
through small functions and sort a dictionary; the parent sums the answers. Given "serial", the
same tasks run in this process."""
import multiprocessing
import random
import sys

TASKS = 300
NUMBERS = 100_000
WORDS = 1500
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def score(word):
    return sum(ord(letter) for letter in word) % 97


def task(seed):
    squares = [number * number for number in range(NUMBERS)]
    rng = random.Random(seed)
    words = ["".join(rng.choice(LETTERS) for _ in range(rng.randint(3, 9))) for _ in range(WORDS)]
    counts = {}
    for word in words:
        counts[word] = counts.get(word, 0) + score(word)
    return (sum(squares) + sorted(counts.items(), key=lambda item: item[1])[-1][1]) % 1_000_003


def main():
    if sys.argv[1:] == ["serial"]:
        print(sum(map(task, range(TASKS))))
        return
    with multiprocessing.get_context("fork").Pool(4) as pool:
        print(sum(pool.map(task, range(TASKS), chunksize=1)))


if __name__ == "__main__":
    main()
