"""Decoding replies, whether the client decodes responses or not, and turning
a script's MALFORMED error into MalformedValueError naming the key."""
from redis.exceptions import ResponseError

from .errors import MalformedValueError

_MALFORMED = "MALFORMED "


def text(value) -> str:
    return value.decode("utf-8", "surrogateescape") if isinstance(value, bytes) else value


def malformed(error: ResponseError):
    message = str(error)
    if message.startswith(_MALFORMED):
        key, _, detail = message[len(_MALFORMED):].partition("\t")
        return MalformedValueError(key, detail)
    return None


def run_script(script, keys, args):
    try:
        return script(keys=keys, args=args)
    except ResponseError as error:
        converted = malformed(error)
        if converted is not None:
            raise converted from None
        raise


async def run_script_async(script, keys, args):
    try:
        return await script(keys=keys, args=args)
    except ResponseError as error:
        converted = malformed(error)
        if converted is not None:
            raise converted from None
        raise
