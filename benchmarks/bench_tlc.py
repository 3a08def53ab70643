"""Python call rate of the loop-closure kernel (run after `make build`)."""
import timeit

import pluvo_base

LENGTHS = [1.4673, 1.3607, 1.5158, 1.4423, 1.5415, 1.5133, 1.3261, 2.7928, 1.4985]
ANGLES = [105.6, 107.478, 122.47, 120.402, 109.845, 111.434, 105.724, 59.126, 78.148]
TORSIONS = [-39.805, 4.509, 142.992]


def rate(statement, number):
    best = min(timeit.repeat(statement, number=number, repeat=5))
    return number / best


def main():
    kernel = pluvo_base.TLCMain()
    print(f"TLCMain.solve: {rate(lambda: kernel.solve(LENGTHS, ANGLES, TORSIONS), 20000):,.0f} calls/s")


if __name__ == "__main__":
    main()
