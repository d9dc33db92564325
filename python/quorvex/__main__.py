import sys

from quorvex.launcher import main

if __name__ == "__main__":
    main(sys.argv[1:])
