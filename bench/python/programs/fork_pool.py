"""Forked workers doing CPU work: a multiprocessing pool of 4 (fork start method) runs 400 tasks,
each building words with a random generator, scoring them through small functions and sorting a
dictionary; the parent sums the answers. Given "serial", the same tasks run in this process."""
import multiprocessing
import random
import sys

TASKS = 400
WORDS = 3000
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def score(word):
    return sum(ord(letter) for letter in word) % 97


def task(seed):
    rng = random.Random(seed)
    words = ["".join(rng.choice(LETTERS) for _ in range(rng.randint(3, 9))) for _ in range(WORDS)]
    counts = {}
    for word in words:
        counts[word] = counts.get(word, 0) + score(word)
    return sorted(counts.items(), key=lambda item: item[1])[-1][1]


def main():
    if sys.argv[1:] == ["serial"]:
        print(sum(map(task, range(TASKS))))
        return
    with multiprocessing.get_context("fork").Pool(4) as pool:
        print(sum(pool.map(task, range(TASKS))))


if __name__ == "__main__":
    main()
