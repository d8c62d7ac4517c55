-- What a hosted project already has before its migrations run, for a plain PostgreSQL database:
-- the API roles, the auth schema with auth.uid(), and the accounts of the local account service.
-- Only ever applied locally. Running it again changes nothing: every object is created only when
-- it is absent.

-- The roles belong to the whole server, so another database of the same server may have made
-- them already, possibly at this very moment.
do $$
declare
  api_role text;
begin
  foreach api_role in array array['anon', 'authenticated'] loop
    if not exists (select from pg_catalog.pg_roles where rolname = api_role) then
      begin
        execute format('create role %I nologin noinherit', api_role);
      exception when duplicate_object or unique_violation then
        null;
      end;
    end if;
    -- The service switches to these roles for every table request, as the hosted API does.
    if not pg_catalog.pg_has_role(current_user, api_role, 'member') then
      execute format('grant %I to %I', api_role, current_user);
    end if;
  end loop;
end
$$;

create schema if not exists auth;
grant usage on schema auth to anon, authenticated;

-- The caller's user id from the JWT claims the request carries; null for the anonymous role.
-- Types are named by schema: the function runs on the caller's search path, which looks up types
-- in the caller's temporary schema first. Replaced when this bootstrap made it, so that a database
-- made by an earlier version gets this definition too.
do $$
declare
  made_by text;
begin
  select r.rolname into made_by
    from pg_catalog.pg_proc p join pg_catalog.pg_roles r on r.oid = p.proowner
   where p.oid = pg_catalog.to_regprocedure('auth.uid()');
  if made_by is null or made_by = current_user then
    create or replace function auth.uid() returns pg_catalog.uuid
      language sql stable
      as $f$
        select nullif(
          nullif(pg_catalog.current_setting('request.jwt.claims', true), '')::pg_catalog.jsonb
            operator(pg_catalog.->>) 'sub',
          '')::pg_catalog.uuid
      $f$;
  end if;
end
$$;
grant execute on function auth.uid() to anon, authenticated;

-- The local account service's accounts. Only the service's own database user reads them; the API
-- roles hold no privileges, and the row rules would refuse them anyway.
create table if not exists auth.users (
  id uuid primary key default gen_random_uuid(),
  email text not null unique check (email = lower(btrim(email)) and position('@' in email) > 1),
  -- scrypt parameters, salt and hash, all as the service computed them
  password_hash jsonb not null,
  user_metadata jsonb not null default '{}'::jsonb check (jsonb_typeof(user_metadata) = 'object'),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table if not exists auth.sessions (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  -- SHA-256 of the current refresh token; the token itself is never stored
  refresh_digest text not null unique,
  created_at timestamptz not null default now()
);
create index if not exists sessions_user_id on auth.sessions (user_id);

-- One row: the token-signing secret, and where the accounts came from if they were carried over.
create table if not exists auth.instance (
  singleton boolean primary key default true check (singleton),
  jwt_secret text not null,
  carried_over_from text,
  carried_over_at timestamptz
);

alter table auth.users enable row level security;
alter table auth.sessions enable row level security;
alter table auth.instance enable row level security;
revoke all on auth.users, auth.sessions, auth.instance from public, anon, authenticated;

-- Which migration files this database has had, so each is applied once.
create schema if not exists local_migrations;
create table if not exists local_migrations.applied (
  version text primary key,
  name text not null,
  applied_at timestamptz not null default now()
);
revoke all on schema local_migrations from public;
