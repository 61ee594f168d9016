"""End-to-end harness: the real Corvane program and the real peers it talks to.

One module per peer (corvane: the program in a throw-away installation). Every process a module
starts is ended by its pid when its owner is closed, also when a test fails.
"""
