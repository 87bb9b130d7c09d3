import sys

from zelqua_cli import main

# Guarded: process pools and MPI workers import the main module of the program under another
# name, and must not run the command again.
if __name__ == "__main__":
    sys.exit(main())
