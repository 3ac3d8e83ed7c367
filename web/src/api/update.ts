// The update check: whether the publisher announces a newer version. The
// route is public and never fails on the server's side; callers ignore
// anything that goes wrong.
import { request } from './client'

export interface UpdateStatus {
  current_version: string
  /** The announced version without a leading "v"; "" when no check succeeded lately. */
  latest_version: string
  update_available: boolean
}

export async function getUpdateStatus(signal?: AbortSignal): Promise<UpdateStatus> {
  const v = await request<Partial<UpdateStatus> | null>('GET', '/api/update', { signal })
  return {
    current_version: typeof v?.current_version === 'string' ? v.current_version : '',
    latest_version: typeof v?.latest_version === 'string' ? v.latest_version : '',
    update_available: v?.update_available === true,
  }
}
