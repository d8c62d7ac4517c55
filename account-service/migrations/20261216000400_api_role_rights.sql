-- The API roles hold only what the row rules and the functions use.
-- * anon: nothing on the table (no row rule lets it read or insert, and an empty insert still
--   fired the owner-rights clean-up); it calls redeem_pairing_ticket and nothing else.
-- * authenticated: reads its own rows, inserts an empty row (user_id only), redeems.
revoke all on public.pairing_tickets from anon;
revoke execute on function private.pairing_ticket_life() from anon;
revoke usage on schema private from anon;

-- A function the owner adds later (to private or anywhere) is callable only by those it is
-- granted to. This has to be the owner's global default: a default for one schema can only add
-- to the global one, never take PUBLIC's EXECUTE away.
alter default privileges revoke execute on functions from public;
