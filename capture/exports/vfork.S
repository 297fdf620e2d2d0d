/* vfork: a tail jump to the real vfork (TOLMARIX_USING_VFORK) or to fork.
   No frame of ours may be live when the child returns into its caller: the
   child and the parent share this stack until the child execs. */
	.text
	.globl	vfork
	.type	vfork, @function
vfork:
	.cfi_startproc
	cmpl	$0, using_vfork(%rip)
	je	1f
	jmp	*orig_vfork(%rip)
1:
	jmp	fork@PLT
	.cfi_endproc
	.size	vfork, .-vfork
	.section .note.GNU-stack,"",@progbits
