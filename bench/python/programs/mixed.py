"""A realistic mixed workload: parsing, dictionaries, string work, a few threads and a pool."""
import concurrent.futures
import csv
import io
import json
import re
import threading

WORDS = re.compile(r"[a-z]+")


def make_records(n):
    return [
        {"id": i, "name": f"user{i}", "tags": [f"t{i % 7}", f"g{i % 13}"], "score": i * 0.5}
        for i in range(n)
    ]


def parse_round(text):
    records = json.loads(text)
    totals = {}
    for record in records:
        for tag in record["tags"]:
            totals[tag] = totals.get(tag, 0.0) + record["score"]
    return totals


def csv_round(rows):
    out = io.StringIO()
    writer = csv.writer(out)
    for row in rows:
        writer.writerow(row)
    return sum(1 for _ in csv.reader(io.StringIO(out.getvalue())))


def text_round(seed):
    text = " ".join(f"word{seed}x{i} alpha beta gamma" for i in range(2000)).lower()
    counts = {}
    for word in WORDS.findall(text):
        counts[word] = counts.get(word, 0) + 1
    return len(counts)


def worker(results, index):
    text = json.dumps(make_records(3000))
    results[index] = sum(parse_round(text).values())


def main():
    text = json.dumps(make_records(20000))
    for _ in range(6):
        parse_round(text)
    rows = [[i, f"name{i}", i * 3] for i in range(30000)]
    csv_round(rows)
    results = [None] * 4
    threads = [threading.Thread(target=worker, args=(results, i)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(text_round, range(16)))


if __name__ == "__main__":
    main()
