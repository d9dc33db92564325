"""Call-heavy: deep and broad recursion."""


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def ackermann(m, n):
    if m == 0:
        return n + 1
    if n == 0:
        return ackermann(m - 1, 1)
    return ackermann(m - 1, ackermann(m, n - 1))


def main():
    fib(30)
    ackermann(2, 400)


if __name__ == "__main__":
    import sys

    sys.setrecursionlimit(10000)
    main()
