import os

class Main:
    def run(self):
        pass

def a():
    return 1
