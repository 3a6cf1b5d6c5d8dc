"""A type checker must accept this file: PanicException comes from tyrn_client_runtime."""

import tyrn_client
from tyrn_client_runtime import PanicException


def cancel_or_say_why(client: tyrn_client.TYRNClient) -> str:
    try:
        return str(client.cancel(timeout_seconds=-1.0))
    except PanicException as panic:
        return str(panic.args[0])
