"""Cypher's three-valued AND, OR, XOR and NOT over True, False and None (null),
as the Python references of the generated tests compute them."""


def and3(a, b):
    if a is False or b is False:
        return False
    if a is None or b is None:
        return None
    return True


def or3(a, b):
    if a is True or b is True:
        return True
    if a is None or b is None:
        return None
    return False


def xor3(a, b):
    return None if a is None or b is None else a != b


def not3(a):
    return None if a is None else not a
